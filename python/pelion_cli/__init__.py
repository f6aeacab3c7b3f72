"""Command-line tools of the Pelion lidar host library."""

__version__ = "0.17.1"
