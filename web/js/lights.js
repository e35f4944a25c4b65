// lights module: nothing here yet.
