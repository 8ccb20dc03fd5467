// txq7sim demo: a short scenario on the simulated kernel.
#pragma once

int runDemo(int argc, char** argv);
