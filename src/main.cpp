// The lumra-chat program.
#include "shell/app_main.hpp"

int main(int argc, char** argv) { return lumra::shell::app_main(argc, argv); }
