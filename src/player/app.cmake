# player/app: the player's window and wiring; adds to the Lumetra target of programs.cmake
