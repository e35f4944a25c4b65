// deck module: filled by its own work.
