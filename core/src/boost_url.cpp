// Boost.URL's compiled part, built once for every module that parses URLs.
#include <boost/url/src.hpp>
