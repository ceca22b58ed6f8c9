library(testthat)
library(quarnex)

test_check("quarnex")
