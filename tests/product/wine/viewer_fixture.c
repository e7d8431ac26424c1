/* Stands in for the product's viewer: a program that carries a version
   resource and does nothing. */
int main(void) { return 0; }
