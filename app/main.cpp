// veridial: the callback-verifier door.
int main() { return 0; }
