// sfx module: nothing here yet.
