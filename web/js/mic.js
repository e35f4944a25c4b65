// mic module: filled by its own work.
