#include "main.h"

int main(int argc, char **argv) { return pirveMain(argc, argv); }
