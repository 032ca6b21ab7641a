#include "lib.hpp"

int main(int argc, char** argv) { return qarn::run(argc, argv); }
