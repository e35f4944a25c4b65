// library module: filled by its own work.
