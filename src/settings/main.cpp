// Entry point; the program grows with the issues that build it.
int main() { return 0; }
