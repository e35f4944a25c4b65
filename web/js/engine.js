// engine module: filled by its own work.
