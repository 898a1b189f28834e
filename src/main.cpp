// The lumra-chat program.
#include "shell/app_main.hpp"

int main() { return lumra::shell::app_main(); }
