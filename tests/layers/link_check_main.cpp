// The entry point of the layer link checks (see CMakeLists.txt here): the
// program is never run; linking it is the check.
int main() { return 0; }
