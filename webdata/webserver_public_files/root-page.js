// The front page's own script. The default site's front page needs no behaviour of its own; a
// deployment that wants one replaces this file.
