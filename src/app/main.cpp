#include "app/run.h"

int main(int argc, char ** argv) { return quorvel::app::run(argc, argv); }
