// The HTTP session lands here.
