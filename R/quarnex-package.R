#' @keywords internal
#' @useDynLib quarnex quarnex_process_xml quarnex_read_xml quarnex_expand_tkey quarnex_thread_count quarnex_file_head quarnex_declared_encoding
#' @importFrom Rcpp evalCpp
"_PACKAGE"
