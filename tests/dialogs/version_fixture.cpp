// An executable whose only purpose is to carry a version stamp for the
// About box tests.
int main() { return 0; }
