// Process entry. Start-up is assembled in src/main/ as it is built.
int main() { return 0; }
