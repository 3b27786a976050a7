# Writes six data sets of Debian's r-cran-mlbench as plain CSV files, the
# raw input of `make_splits.py --mlbench DIR`:
#
#     Rscript data/export_mlbench.R DIR
#
# One file per set, DIR/<Name>.csv: a header row, then one row per case in
# the package's order. Numbers are written with 17 significant digits, so
# that they read back to the exact double R holds; a factor column is
# written as its level's text, the class column last.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript export_mlbench.R DIR")
suppressPackageStartupMessages(library(mlbench))
dir.create(args[1], showWarnings = FALSE, recursive = TRUE)
for (name in c("Sonar", "Ionosphere", "PimaIndiansDiabetes", "Vowel", "Satellite", "LetterRecognition")) {
    env <- new.env()
    data(list = name, envir = env)
    frame <- get(name, envir = env)
    if (anyNA(frame)) stop(paste(name, "has missing values"))
    # The class is the only factor column that names classes: move it last.
    class <- c(Sonar = "Class", Ionosphere = "Class", PimaIndiansDiabetes = "diabetes", Vowel = "Class",
               Satellite = "classes", LetterRecognition = "lettr")[[name]]
    frame <- frame[, c(setdiff(names(frame), class), class)]
    text <- lapply(frame, function(column) {
        if (is.factor(column)) as.character(column) else sprintf("%.17g", column)
    })
    lines <- do.call(paste, c(text, sep = ","))
    # The class levels in the package's order, which numbers the classes.
    writeLines(c(paste(names(frame), collapse = ","), lines), file.path(args[1], paste0(name, ".csv")))
    writeLines(levels(frame[[class]]), file.path(args[1], paste0(name, ".levels")))
}
