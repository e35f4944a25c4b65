// plus module: nothing here yet.
