"""Command-line tools of the Pelion lidar host library."""
