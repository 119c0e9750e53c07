"""The fake cloud: a loopback stand-in for the cloud service in tests."""
