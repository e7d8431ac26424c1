/* Stand-in for the product's viewer: only its version resource matters. */
int main(void) { return 0; }
