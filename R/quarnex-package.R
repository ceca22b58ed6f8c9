#' @keywords internal
#' @useDynLib quarnex quarnex_process_xml quarnex_read_xml quarnex_expand_tkey
#' @importFrom Rcpp evalCpp
"_PACKAGE"
