// key-lock audio-worklet processor: filled by its own work.
