// The speech engine lands here.
