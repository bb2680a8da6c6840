#include "manager/app/entry.h"

int main(int argc, char** argv) { return ostrevan::entry(argc, argv); }
