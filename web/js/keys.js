// keys module: filled by its own work.
