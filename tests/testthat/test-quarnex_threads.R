# The default count is worked out from the machine, so it is checked in
# child processes that set the environment it reads.
threads_in_child <- function(env = character(), expr = "quarnex_threads()",
                             cpus = NULL) {
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  args <- c("--vanilla", "-e", shQuote(sprintf("cat(quarnex::%s)", expr)))
  command <- rscript
  if (!is.null(cpus)) {
    args <- c("-c", cpus, rscript, args)
    command <- Sys.which("taskset")
  }
  out <- system2(command, args, env = c(libs, env), stdout = TRUE,
                 stderr = FALSE)
  as.integer(out)
}

test_that("the default is the cores, within R CMD check's and OpenMP's caps", {
  skip_on_cran()
  skip_on_os("windows")
  # Child processes cannot load a build made for a memory checker.
  skip_if_light()
  cores <- threads_in_child(c("_R_CHECK_LIMIT_CORES_=false"))
  expect_gte(cores, 1L)
  expect_lte(threads_in_child(c("_R_CHECK_LIMIT_CORES_=TRUE")), 2L)
  expect_identical(threads_in_child(c("_R_CHECK_LIMIT_CORES_=false",
                                      "OMP_THREAD_LIMIT=1")), 1L)
  skip_if(!nzchar(Sys.which("taskset")))
  # A process bound to some cores counts those.
  bound <- data.frame(cpus = c("0", "0,1", "0-3", "0-9"),
                      cores = c(1L, 2L, 4L, 10L), want = c(1L, 2L, 4L, 10L))
  for (i in which(bound$cores <= parallel::detectCores())) {
    expect_identical(threads_in_child("_R_CHECK_LIMIT_CORES_=false",
                                      cpus = bound$cpus[i]), bound$want[i],
                     label = paste("the default on cores", bound$cpus[i]))
  }
  skip_if(parallel::detectCores() < 4)
  # The caps hold below the cores too.
  expect_identical(threads_in_child("_R_CHECK_LIMIT_CORES_=TRUE",
                                    cpus = "0-3"), 2L)
  expect_identical(threads_in_child(c("_R_CHECK_LIMIT_CORES_=false",
                                      "OMP_THREAD_LIMIT=3"), cpus = "0-3"), 3L)
})

test_that("the option overrides the default and is checked", {
  expect_identical(withr_options(list(quarnex.threads = 5), quarnex_threads()), 5L)
  expect_identical(withr_options(list(quarnex.threads = 1e6), quarnex_threads()), 256L)
  e <- withr_options(list(quarnex.threads = 0.5), error_of(quarnex_threads()))
  expect_s3_class(e, "std::invalid_argument")
})
