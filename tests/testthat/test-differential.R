# process_xml() against a flattener built on xml2 (helper-random.R), and
# expand_tkey() against plain R, on random inputs. Every document is made
# from its own seed, so a failure names the seed that reproduces it:
# set.seed(seed); random_document() gives the document again.

# A read's tables and its report of what they could not hold, against
# those of the reference.
expect_read <- function(got, expected, label) {
  expect_same(got$value, expected$tables, label = label)
  expect_same(got$unread, expected$unread, label = paste(label, "(report)"))
}

test_that("random dumps flatten as xml2 reads them, whole and in pieces", {
  skip_if_not_installed("xml2")
  for (seed in 20270000 + seq_len(random_rounds(400))) {
    set.seed(seed)
    text <- random_document()
    expected <- reference_read(text)
    label <- sprintf("document from seed %d", seed)
    expect_read(with_unread(process_xml(text)), expected, label)
    # Every record a batch, or a few records a batch, on one to four
    # threads, with the records cut across pieces.
    setting <- setting_for(seed)
    expect_read(with_engine(setting, with_unread(process_xml(random_pieces(text)))),
                expected,
                paste(label, "in pieces,", describe_setting(setting)))
  }
})

test_that("the attributes of random records read as cells as xml2 reads them", {
  skip_if_not_installed("xml2")
  for (seed in 20275000 + seq_len(random_rounds(100))) {
    set.seed(seed)
    text <- random_document()
    expected <- reference_read(text, attributes = TRUE)
    setting <- setting_for(seed)
    expect_read(with_engine(setting, with_unread(process_xml(text, attributes = TRUE))),
                expected, sprintf("document from seed %d, %s", seed,
                                  describe_setting(setting)))
  }
})

test_that("large random dumps with many interleaved tables and columns agree", {
  skip_if_not_installed("xml2")
  tables <- c(random_table_names, sprintf("t%02d", 1:60))
  fields <- c(random_field_names, sprintf("f%02d", 1:80),
              sprintf("g%02d_id", 1:20))
  for (seed in 20271000 + seq_len(random_rounds(12))) {
    set.seed(seed)
    text <- random_document(
      n_records = 300, tables = sample(tables, sample(5:70, 1)),
      fields = sample(fields, sample(10:116, 1))
    )
    expected <- reference_read(text)
    label <- sprintf("document from seed %d", seed)
    expect_read(with_unread(process_xml(text)), expected, label)
    expect_read(with_unread(process_xml(random_pieces(text, 40))), expected,
                paste(label, "in pieces"))
    for (setting in engine_settings) {
      expect_read(with_engine(setting, with_unread(process_xml(text))),
                  expected, paste(label, describe_setting(setting)))
    }
  }
})

test_that("random dumps read from files in small chunks agree", {
  skip_if_not_installed("xml2")
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  for (seed in 20272000 + seq_len(random_rounds(40))) {
    set.seed(seed)
    text <- random_document()
    writeBin(charToRaw(text), path)
    setting <- setting_for(seed)
    got <- with_engine(setting, with_unread(read_xml_tables(
      path, window_bytes = sample(1:64, 1), threads = setting$threads
    )))
    expect_read(got, reference_read(text),
                sprintf("file from seed %d, %s", seed,
                        describe_setting(setting)))
  }
})

test_that("a repeated column name is always written through its first column", {
  skip_if_not_installed("xml2")
  # Columns x, y, x: the catalogue finds each field's column from the one
  # after the previous field's, but every write goes to the first x, so the
  # later value wins and the second x keeps its empty cells.
  got <- with_unread(process_xml(dump(
    "<t><x>1</x><y>2</y><x>3</x></t>",
    "<t><x>4</x><x>5</x></t>",
    "<t><x>6</x><x>7</x><x>8</x></t>",
    "<t><y>9</y><x>10</x></t>"
  )))
  # Each later x in a record is reported as overwriting the one before.
  expect_identical(got$unread$count, 4)
  expect_identical(got$value$t, frame_list(
    list(c("3", "5", "8", "10"), c("2", "", "", "9"), character(4)),
    c("x", "y", "x")
  ))
  for (seed in 20273000 + seq_len(random_rounds(100))) {
    set.seed(seed)
    text <- random_document(repeat_in_first = TRUE)
    expect_read(with_unread(process_xml(text)), reference_read(text),
                sprintf("document from seed %d", seed))
  }
})

test_that("random key tables expand as rep.int and sequence say, on 1, 2 and 4 threads", {
  for (seed in 20274000 + seq_len(random_rounds(400))) {
    set.seed(seed)
    x <- random_key_table()
    expected <- reference_expand(x)
    for (threads in expand_thread_counts) {
      label <- sprintf("key table from seed %d on %d threads", seed, threads)
      if (is.null(expected$error)) {
        expect_same(with_threads(threads, expand_tkey(x)), expected$value,
                    label = label)
        next
      }
      e <- error_of(with_threads(threads, expand_tkey(x)))
      expect_identical(class(e), cpp_error("argument", "std::invalid_argument"),
                       label = label)
      expect_identical(conditionMessage(e), expected$error, label = label)
    }
  }
})
