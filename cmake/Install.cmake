# Installation rules and package files.
