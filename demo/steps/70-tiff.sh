# A synthetic colour picture and XYZ colour chart: stampcap adds a caption,
# rasterin splits the picture into channels, tristim turns the chart into
# sRGB planes and cardlist lists a header.
set -euo pipefail
rm -rf tiff
demo_gen_tiff tiff
cd tiff
printf 'Synthetic field  2024-01-05 21:14 UT\nTarget ringed in red\n' > caption.txt
echo "stampcap picture.tif caption.txt picture.jpg"
stampcap picture.tif caption.txt picture.jpg
printf '  %-40s %8d bytes\n' tiff/picture.jpg "$(stat -c %s picture.jpg)"
echo "rasterin picture.tif"
rasterin picture.tif
show_fits "$PWD"/R_picture.tif.fit "$PWD"/G_picture.tif.fit "$PWD"/B_picture.tif.fit
echo "tristim X.fits Y.fits Z.fits"
tristim X.fits Y.fits Z.fits
show_fits "$PWD"/R.fit "$PWD"/G.fit "$PWD"/B.fit
echo "cardlist R.fit (keywords inherited from X.fits)"
cardlist R.fit | sed 's/^/  /'
