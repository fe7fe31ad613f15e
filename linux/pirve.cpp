/*
 * Gives pirveMain no television parts, but a screen mirror factory.
 */
#include "main.h"
#include "sender/mirror_sender.h"

int main(int argc, char **argv) { return pirveMain(argc, argv, nullptr, gstScreenMirrorFactory()); }
