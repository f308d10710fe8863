/*
 * Hands the arguments to RunFrontEnd with the default FrontEnd.
 */
#include "app/front_end.h"

int main(int argc, char** argv) { return korva::RunFrontEnd(argc, argv, korva::FrontEnd::Default()); }
