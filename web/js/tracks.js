// tracks module: nothing here yet.
