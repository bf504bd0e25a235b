"""One module per format, each making its files in OUT from the builds."""
