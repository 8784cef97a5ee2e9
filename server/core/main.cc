// tolvane: the Brevlin mail server.
int main() { return 0; }
