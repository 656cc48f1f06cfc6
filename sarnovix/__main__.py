from sarnovix.cli import main

raise SystemExit(main())
