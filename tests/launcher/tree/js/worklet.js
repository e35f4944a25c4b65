class P extends AudioWorkletProcessor {}
