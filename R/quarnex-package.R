#' @keywords internal
#' @useDynLib quarnex, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
