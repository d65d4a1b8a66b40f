// The program that makes the test programs' shared precompiled header (cmake/quorvel.cmake); it tests nothing.
#include <gtest/gtest.h>
