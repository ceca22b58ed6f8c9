# The README's recipe for a folder of dumps, as it stands there: one dump per
# worker process on one thread each, then one table bound across them.
read_one <- function(file) {
  quarnex::read_xml_tables(file, threads = 1, missing = "na")
}

bind_table <- function(dumps, name) {
  parts <- Filter(Negate(is.null), lapply(dumps, `[[`, name))
  columns <- unique(unlist(lapply(parts, names)))
  parts <- lapply(parts, function(part) {
    for (column in setdiff(columns, names(part))) {
      part[[column]] <- if (grepl("_id$", column)) NA_integer_ else NA_character_
    }
    part[columns]
  })
  do.call(rbind, parts)
}

test_that("a folder of dumps is read in parallel and a table bound across them", {
  dir <- tempfile("dumps")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  texts <- list(
    a = dump("<site><site_id>1</site_id><name>North</name></site>",
             "<road><road_id>7</road_id></road>"),
    b = dump("<site><site_id>2</site_id><city>Lyon</city></site>",
             "<site><site_id>3</site_id><name>South</name></site>"),
    c = dump("<road><road_id>8</road_id></road>")
  )
  for (name in names(texts)) {
    con <- if (name == "b") gzfile(file.path(dir, "b.xml.gz"), "wb") else
      file(file.path(dir, paste0(name, ".xml")), "wb")
    writeBin(charToRaw(texts[[name]]), con)
    close(con)
  }
  files <- list.files(dir, pattern = "\\.xml(\\.gz)?$", full.names = TRUE)
  expect_length(files, 3)
  cores <- if (.Platform$OS.type == "windows") 1L else 2L
  dumps <- parallel::mclapply(files, read_one, mc.cores = cores)
  expect_identical(dumps, lapply(files, read_one))

  sites <- bind_table(dumps, "site")
  expect_identical(sites$site_id, 1:3)
  expect_identical(sites$name, c("North", NA, "South"))
  expect_identical(sites$city, c(NA, "Lyon", NA))
  expect_identical(bind_table(dumps, "road")$road_id, c(7L, 8L))
})
