// detach module: nothing here yet.
