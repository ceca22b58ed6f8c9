# A PostgreSQL server of the tests' own: one cluster in a temporary folder,
# started on first use, reached on a Unix socket in that folder and on no
# network address, stopped and deleted when the run ends. Each test gets a
# database of its own on it.

if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")

postgres_state <- new.env(parent = emptyenv())

# Where the PostgreSQL tests must run rather than skip: a server that does
# not start there is a fault of the machine's set-up, and should not pass
# unseen as a skip.
postgres_required <- function() {
  isTRUE(as.logical(Sys.getenv("QUARNEX_TEST_POSTGRES", "false"))) ||
    nzchar(Sys.getenv("CI"))
}

# The newest server that Debian's packages put in /usr/lib/postgresql, or
# the one whose initdb is on the PATH.
postgres_bin <- function() {
  dirs <- Sys.glob("/usr/lib/postgresql/*/bin")
  dirs <- dirs[file.exists(file.path(dirs, "initdb"))]
  if (length(dirs)) {
    version <- numeric_version(basename(dirname(dirs)), strict = FALSE)
    return(dirs[order(version, decreasing = TRUE)][1])
  }
  initdb <- Sys.which("initdb")
  if (nzchar(initdb)) dirname(initdb) else NA_character_
}

# PostgreSQL refuses to run as root: there, the server runs as nobody.
postgres_runner <- function() {
  if (.Platform$OS.type != "unix" || Sys.info()[["effective_user"]] != "root") {
    return(character())
  }
  c("runuser", "-u", "nobody", "--")
}

postgres_run <- function(bin, args, dir) {
  runner <- postgres_runner()
  command <- c(runner, file.path(bin, args[1]), args[-1])
  log <- file.path(dir, paste0(args[1], ".out"))
  status <- suppressWarnings(system2(command[1], shQuote(command[-1]),
                                     stdout = log, stderr = log))
  if (!identical(status, 0L)) {
    stop(sprintf("%s failed (status %s): %s", args[1], status,
                 paste(readLines(log, warn = FALSE), collapse = " ")),
         call. = FALSE)
  }
}

postgres_start <- function() {
  if (!requireNamespace("DBI", quietly = TRUE) ||
      !requireNamespace("RPostgres", quietly = TRUE)) {
    stop("RPostgres is not installed", call. = FALSE)
  }
  bin <- postgres_bin()
  if (is.na(bin)) {
    stop("no PostgreSQL server is installed (no initdb)", call. = FALSE)
  }
  # Not under R's own temporary folder, which only its owner can enter: the
  # server's user must reach its socket there.
  dir <- tempfile("quarnex-pg-", tmpdir = dirname(tempdir()))
  dir.create(dir, mode = "0755")
  postgres_state$dir <- dir
  if (length(postgres_runner())) {
    status <- system2("chown", c("nobody", shQuote(dir)))
    if (!identical(status, 0L)) stop("could not chown ", dir, call. = FALSE)
  }
  data <- file.path(dir, "data")
  postgres_run(bin, c("initdb", "-D", data, "-A", "trust", "-U", "postgres",
                      "--no-sync", "-E", "UTF8", "--locale=C"), dir)
  options <- sprintf(paste("-k %s -c listen_addresses='' -c fsync=off",
                           "-c full_page_writes=off -c max_connections=50"),
                     dir)
  postgres_run(bin, c("pg_ctl", "-D", data, "-o", options,
                      "-l", file.path(dir, "log"), "-w", "start"), dir)
  postgres_state$bin <- bin
  postgres_state$stop <- function() {
    if (is.null(postgres_state$bin)) return(invisible())
    postgres_state$bin <- NULL
    if (!is.null(postgres_state$admin) &&
        DBI::dbIsValid(postgres_state$admin)) {
      try(DBI::dbDisconnect(postgres_state$admin), silent = TRUE)
    }
    try(postgres_run(bin, c("pg_ctl", "-D", data, "-m", "fast", "-w",
                            "stop"), dir), silent = TRUE)
    unlink(dir, recursive = TRUE)
  }
  # Stopped when the run ends, failed or not, and when R exits in any case.
  withr::defer(postgres_state$stop(), envir = testthat::teardown_env())
  reg.finalizer(postgres_state, function(e) e$stop(), onexit = TRUE)
  postgres_state$admin <- postgres_connect("postgres")
  invisible()
}

postgres_connect <- function(dbname) {
  DBI::dbConnect(RPostgres::Postgres(), host = postgres_state$dir,
                 user = "postgres", dbname = dbname)
}

# Skips the test, with the reason, where no server can be had; fails it
# instead where the tests must run against one.
skip_without_postgres <- function() {
  skip_on_cran()
  skip_if(identical(Sys.getenv("QUARNEX_TEST_LIGHT"), "true"),
          "the PostgreSQL tests are left out when QUARNEX_TEST_LIGHT=true")
  if (is.null(postgres_state$bin) && is.null(postgres_state$failed)) {
    postgres_state$failed <- tryCatch({
      postgres_start()
      NULL
    }, error = function(e) {
      if (!is.null(postgres_state$stop)) postgres_state$stop()
      else if (!is.null(postgres_state$dir)) {
        unlink(postgres_state$dir, recursive = TRUE)
      }
      conditionMessage(e)
    })
  }
  if (!is.null(postgres_state$failed)) {
    why <- paste("no PostgreSQL server for the tests:", postgres_state$failed)
    if (postgres_required()) stop(why, call. = FALSE)
    skip(why)
  }
}

# A database of its own for the test that asks, with a connection to it;
# both are gone when that test ends. `connect()` opens another connection
# to the same database, closed at the same time.
postgres_database <- function(env = parent.frame()) {
  skip_without_postgres()
  postgres_state$count <- if (is.null(postgres_state$count)) 1L else {
    postgres_state$count + 1L
  }
  name <- sprintf("quarnex_test_%d", postgres_state$count)
  admin <- postgres_state$admin
  DBI::dbExecute(admin, paste("CREATE DATABASE", name))
  connect <- tracked_connections(function() postgres_connect(name), function() {
    # A child process's session may outlive it for a moment; FORCE ends it
    # (PostgreSQL 13 on).
    force <- if (DBI::dbGetInfo(admin)$server.version >= 130000) {
      "WITH (FORCE)"
    }
    DBI::dbExecute(admin, paste("DROP DATABASE", name, force))
  }, env)
  list(conn = connect(), connect = connect, name = name,
       backend = "PostgreSQL")
}

# The server's log, where a test looks for the statements it was sent.
postgres_log <- function() {
  readLines(file.path(postgres_state$dir, "log"), warn = FALSE)
}

# What the server says the connection's session is doing, asked on a
# connection of its own, so that asking changes nothing on the one looked
# at.
postgres_transacting <- function(conn) {
  postgres_session_transacting(DBI::dbGetInfo(conn)$pid)
}

# The same for the server's session `pid`, which may belong to another
# process.
postgres_session_transacting <- function(pid) {
  state <- DBI::dbGetQuery(
    postgres_state$admin,
    "SELECT state FROM pg_stat_activity WHERE pid = $1",
    params = list(as.integer(pid)))$state
  if (length(state) != 1) return(NA)
  startsWith(state, "idle in transaction")
}
