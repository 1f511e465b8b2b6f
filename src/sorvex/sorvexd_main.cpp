// sorvexd: the home energy management daemon.

#include "sorvex/sorvexd.h"

int main(int argc, char** argv) { return sorvex::sorvexd::main(argc, argv); }
