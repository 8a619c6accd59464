#include "cmd/morvantis/entry.h"

int main(int argc, char** argv) { return mv::cmd::Main(argc, argv); }
