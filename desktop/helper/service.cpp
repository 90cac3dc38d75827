// filled in by the control channel work
