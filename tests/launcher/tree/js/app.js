window.tree = 1;
