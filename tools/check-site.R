# Opens the pages of the pkgdown site in headless Chromium: the home page,
# the reference index and every reference page, and the articles. Fails on
# a page that does not load (or loads without its content), a link, style
# sheet, script or image within the site that leads nowhere (a file that is
# not there, or an anchor its page lacks), or a reference page whose
# examples show no output or an error. Saves a screenshot of the home page.
#
#   Rscript tools/check-site.R SITE OUT
#
# The pages are opened from their files, offline: no host name resolves, so
# the scripts and fonts pkgdown takes from CDNs fail at once instead of
# waiting for a network there is not. Only what lies within the site counts.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript tools/check-site.R SITE OUT")
site <- normalizePath(args[1], mustWork = TRUE)
out <- args[2]
unlink(out, recursive = TRUE)
dir.create(out, recursive = TRUE)
out <- normalizePath(out)

chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
chromium <- chromium[nzchar(chromium)][1]
if (is.na(chromium)) stop("check-site: Chromium is not installed")

# A fresh profile for each page, so that no page sees what another left.
run_chromium <- function(url, ...) {
  profile <- tempfile("chromium-profile", tmpdir = out)
  on.exit(unlink(profile, recursive = TRUE))
  flags <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-dev-shm-usage",
             "--host-resolver-rules=MAP * ~NOTFOUND",
             paste0("--user-data-dir=", profile),
             # Chromium's sandbox refuses to start as root.
             if (Sys.info()[["effective_user"]] == "root") "--no-sandbox")
  dom <- tempfile(tmpdir = out)
  on.exit(unlink(dom), add = TRUE)
  # Chromium's own chatter (no D-Bus here, no GPU) goes to stderr.
  status <- system2(chromium, c(shQuote(flags), ..., shQuote(url)),
                    stdout = dom, stderr = FALSE, timeout = 60)
  list(status = status,
       dom = paste(readLines(dom, warn = FALSE, encoding = "UTF-8"),
                   collapse = "\n"))
}

file_url <- function(path) {
  paste0("file://", utils::URLencode(path))
}

# The page a link leads to within the site, with its anchor, or NULL for a
# link that leaves the site (another scheme, or a file outside it).
resolve <- function(href, page) {
  if (!nzchar(href) || grepl("^[A-Za-z][A-Za-z0-9+.-]*:", href) &&
      !startsWith(href, "file:")) {
    return(NULL)
  }
  anchor <- if (grepl("#", href, fixed = TRUE)) sub("^[^#]*#", "", href) else ""
  target <- sub("[?#].*$", "", href)
  target <- utils::URLdecode(target)
  if (startsWith(target, "file://")) {
    target <- sub("^file://", "", target)
  } else if (!nzchar(target)) {
    target <- page
  } else if (!startsWith(target, "/")) {
    target <- file.path(dirname(page), target)
  }
  target <- normalizePath(target, mustWork = FALSE)
  if (!startsWith(target, paste0(site, "/")) && target != site) return(NULL)
  if (dir.exists(target)) target <- file.path(target, "index.html")
  list(file = target, anchor = anchor)
}

ids_of <- function(file) {
  html <- xml2::read_html(file)
  c(xml2::xml_attr(xml2::xml_find_all(html, "//*[@id]"), "id"),
    xml2::xml_attr(xml2::xml_find_all(html, "//a[@name]"), "name"))
}
ids <- new.env()
has_anchor <- function(file, anchor) {
  if (is.null(ids[[file]])) ids[[file]] <- ids_of(file)
  anchor %in% ids[[file]]
}

pages <- c(
  "index.html",
  "reference/index.html",
  file.path("reference", setdiff(list.files(file.path(site, "reference"),
                                            pattern = "\\.html$"),
                                 "index.html")),
  "articles/index.html",
  # Every article the site has, so that a new one is checked as it lands.
  file.path("articles", setdiff(list.files(file.path(site, "articles"),
                                           pattern = "\\.html$"),
                                "index.html"))
)

problems <- character()
problem <- function(page, ...) {
  problems <<- c(problems, paste0(page, ": ", ...))
}

for (page in pages) {
  path <- file.path(site, page)
  if (!file.exists(path)) {
    problem(page, "the page is not there")
    next
  }
  opened <- run_chromium(file_url(path), "--dump-dom")
  if (!identical(opened$status, 0L) || !nzchar(opened$dom)) {
    problem(page, "Chromium could not open it (status ", opened$status, ")")
    next
  }
  dom <- xml2::read_html(opened$dom)
  if (length(xml2::xml_find_all(dom, "//main//h1")) == 0) {
    problem(page, "it loaded without its content (no heading in <main>)")
  }
  links <- c(
    xml2::xml_attr(xml2::xml_find_all(dom, "//a[@href]"), "href"),
    xml2::xml_attr(xml2::xml_find_all(dom, "//link[@href]"), "href"),
    xml2::xml_attr(xml2::xml_find_all(dom, "//script[@src]"), "src"),
    xml2::xml_attr(xml2::xml_find_all(dom, "//img[@src]"), "src")
  )
  for (href in unique(links)) {
    to <- resolve(href, path)
    if (is.null(to)) next
    if (!file.exists(to$file)) {
      problem(page, "a link to '", href, "' leads to no file")
    } else if (nzchar(to$anchor) && grepl("\\.html$", to$file) &&
               !has_anchor(to$file, to$anchor)) {
      problem(page, "a link to '", href, "' leads to no such anchor")
    }
  }

  if (startsWith(page, "reference/") && page != "reference/index.html") {
    examples <- xml2::xml_find_all(
      dom, "//*[@id='ref-examples']/ancestor-or-self::*[contains(@class, 'section')][1]")
    if (length(examples)) {
      output <- xml2::xml_find_all(
        examples, ".//*[contains(@class, 'r-out') or contains(@class, 'r-plt')]")
      errors <- xml2::xml_find_all(examples, ".//*[contains(@class, 'r-err')]")
      if (length(output) == 0) problem(page, "its examples show no output")
      if (length(errors)) {
        problem(page, "its examples show an error: ",
                xml2::xml_text(errors[[1]]))
      }
    }
  }
  cat(sprintf("check-site: %-32s %d links\n", page, length(unique(links))))
}

screenshot <- file.path(out, "home.png")
shot <- run_chromium(file_url(file.path(site, "index.html")),
                     paste0("--screenshot=", screenshot),
                     "--window-size=1280,1600", "--hide-scrollbars")
if (!file.exists(screenshot) || file.size(screenshot) < 10000) {
  problem("index.html", "no screenshot was taken (status ", shot$status, ")")
}

if (length(problems)) {
  cat("check-site: the site has faults:\n", paste0("  ", problems, "\n"),
      sep = "", file = stderr())
  quit(status = 1)
}
cat(sprintf("check-site: %d pages open with no fault; the home page is in %s\n",
            length(pages), screenshot))
