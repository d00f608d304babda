#include "platform/jose/jose.h"

#include <gtest/gtest.h>
TEST(Jose, Placeholder) {}
