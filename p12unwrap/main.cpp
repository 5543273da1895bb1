// p12unwrap bundlePath outputDirectory [password]
#include "p12unwrap/p12unwrap.h"

int main(int argc, char** argv) { return qv::p12unwrap::Run(argc, argv); }
