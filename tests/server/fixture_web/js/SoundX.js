function play() { return 1; }
